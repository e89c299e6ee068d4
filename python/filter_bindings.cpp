/*
 * Exposes the filter structs to Python as plain mutable classes, with their enums nested inside
 * them. A script puts values into conditions, nests conditions through children, and sets the root
 * on a filter that a search or delete receives. The setters only store what they are given; depth
 * and operand counts are not checked here.
 */
#include "filter_bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "retrieval_engine/search_filter.hpp"

namespace nb = nanobind;

namespace quillfen_ext {

void BindSearchFilter(nb::module_& m) {
    using retrieval_engine::FilterValue;
    using retrieval_engine::MetadataCondition;
    using retrieval_engine::SearchFilter;

    nb::class_<FilterValue> value(m, "FilterValue");
    nb::enum_<FilterValue::Kind>(value, "Kind")
        .value("NULL", FilterValue::Kind::kNull)
        .value("BOOL", FilterValue::Kind::kBool)
        .value("INTEGER", FilterValue::Kind::kInteger)
        .value("REAL", FilterValue::Kind::kReal)
        .value("TEXT", FilterValue::Kind::kText);
    // Setting a payload field does not touch kind, which starts as NULL: the constant 5 needs both
    // kind = INTEGER and integer = 5.
    value.def(nb::init<>())
        .def_rw("kind", &FilterValue::kind)
        .def_rw("boolean", &FilterValue::boolean)
        .def_rw("integer", &FilterValue::integer)
        .def_rw("real", &FilterValue::real)
        .def_rw("text", &FilterValue::text);

    nb::class_<MetadataCondition> condition(m, "MetadataCondition");
    nb::enum_<MetadataCondition::Op>(condition, "Op")
        .value("EQ", MetadataCondition::Op::kEq)
        .value("NE", MetadataCondition::Op::kNe)
        .value("GT", MetadataCondition::Op::kGt)
        .value("GTE", MetadataCondition::Op::kGte)
        .value("LT", MetadataCondition::Op::kLt)
        .value("LTE", MetadataCondition::Op::kLte)
        .value("IN", MetadataCondition::Op::kIn)
        .value("NIN", MetadataCondition::Op::kNin)
        .value("EXISTS", MetadataCondition::Op::kExists)
        .value("MISSING", MetadataCondition::Op::kMissing)
        .value("AND", MetadataCondition::Op::kAnd)
        .value("OR", MetadataCondition::Op::kOr);
    // A fresh condition is an AND without children and so holds for every document. The lists read
    // back are new Python lists: appending to one changes nothing here, so assign a whole list.
    condition.def(nb::init<>())
        .def_rw("op", &MetadataCondition::op)
        .def_rw("path", &MetadataCondition::path)
        .def_rw("values", &MetadataCondition::values)
        .def_rw("children", &MetadataCondition::children);

    // None in document_ids sets no limit, while an empty list allows no document.
    nb::class_<SearchFilter>(m, "SearchFilter")
        .def(nb::init<>())
        .def_rw("document_ids", &SearchFilter::document_ids)
        .def_rw("metadata", &SearchFilter::metadata)
        .def_rw("created_at_from", &SearchFilter::created_at_from)
        .def_rw("created_at_before", &SearchFilter::created_at_before);
}

}  // namespace quillfen_ext
