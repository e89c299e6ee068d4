# Finds the engine's native dependencies: Threads, SQLite 3 with FTS5, and the
# header-only USearch library.

find_package(Threads REQUIRED)

find_package(SQLite3)
if(NOT SQLite3_FOUND)
    message(FATAL_ERROR
        "SQLite 3 development files were not found. On Debian: apt-get install libsqlite3-dev "
        "(or run scripts/bootstrap.sh).")
endif()

# The sparse search needs FTS5 with bm25(), and filters need the JSON functions with
# the -> operator (SQLite 3.38 or later); refuse a SQLite built without them.
include(CheckCSourceRuns)
set(CMAKE_REQUIRED_INCLUDES ${SQLite3_INCLUDE_DIRS})
set(CMAKE_REQUIRED_LIBRARIES ${SQLite3_LIBRARIES})
check_c_source_runs([=[
#include <sqlite3.h>
int main(void) {
    sqlite3* db = 0;
    int rc = sqlite3_open(":memory:", &db);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(x);"
                              "SELECT bm25(t) FROM t WHERE t MATCH 'a';"
                              "SELECT json_extract(json_object('a', 1), '$.a'), json_object('a', 1) -> '$.a';",
                          0, 0, 0);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
]=] QUILLFEN_SQLITE_HAS_FTS5_JSON)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT QUILLFEN_SQLITE_HAS_FTS5_JSON)
    message(FATAL_ERROR
        "The SQLite library at ${SQLite3_LIBRARIES} lacks the FTS5 extension or the JSON functions "
        "(SQLite 3.38 or later). Install a SQLite built with both, such as Debian 12's libsqlite3-dev.")
endif()

set(USEARCH_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/third_party/usearch/include" CACHE PATH
    "Directory that contains usearch/index_dense.hpp")
if(NOT EXISTS "${USEARCH_INCLUDE_DIR}/usearch/index_dense.hpp")
    message(FATAL_ERROR
        "USearch headers not found in '${USEARCH_INCLUDE_DIR}'. Run scripts/fetch-usearch.sh to fetch "
        "the pinned release from the npm registry, or configure with "
        "-DUSEARCH_INCLUDE_DIR=<directory containing usearch/index_dense.hpp>.")
endif()
add_library(usearch_headers INTERFACE)
target_include_directories(usearch_headers SYSTEM INTERFACE "${USEARCH_INCLUDE_DIR}")
# Portable scalar kernels only: no SIMD library, no OpenMP.
target_compile_definitions(usearch_headers INTERFACE USEARCH_USE_NUMKONG=0 USEARCH_USE_OPENMP=0)

# Compile options for every file that includes the graph library's headers: they let
# the compiler reorder float sums so its cosine kernels vectorise, which doubles dense
# insertion and search throughput (bench/cpp/dense_index_bench). Used consistently by
# every such file, since the kernels are inline templates.
set(QUILLFEN_DENSE_KERNEL_FLAGS -fassociative-math -fno-signed-zeros -fno-trapping-math)
