#pragma once

// The plain value records that cross the engine's public boundary.
#include "retrieval_engine/chunk.hpp"
#include "retrieval_engine/chunk_search_result.hpp"
#include "retrieval_engine/document_chunk_input.hpp"
#include "retrieval_engine/document_input.hpp"
#include "retrieval_engine/document_record.hpp"
#include "retrieval_engine/search_explanation.hpp"
#include "retrieval_engine/search_filter.hpp"
#include "retrieval_engine/sparse_statistics.hpp"
#include "retrieval_engine/text_document_input.hpp"
