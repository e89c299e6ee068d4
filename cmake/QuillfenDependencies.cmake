# Finds the engine's native dependencies: Threads, SQLite 3 with FTS5 (the pinned
# amalgamation or the system's), and the header-only USearch library.

find_package(Threads REQUIRED)

# SQLite: by default the pinned amalgamation that scripts/fetch-sqlite.sh puts in
# third_party/sqlite, compiled into the library with its symbols hidden, so that the
# engine behaves the same on every machine and a Python extension built from it needs
# no libsqlite3 and leaves any other SQLite in the process alone. 'system' links the
# system's SQLite instead (it must have FTS5).
set(QUILLFEN_SQLITE "bundled" CACHE STRING "SQLite to build with: 'bundled' (third_party/sqlite) or 'system'")
set_property(CACHE QUILLFEN_SQLITE PROPERTY STRINGS bundled system)
set(QUILLFEN_SQLITE_DIR "${PROJECT_SOURCE_DIR}/third_party/sqlite" CACHE PATH
    "Directory that holds the SQLite amalgamation (sqlite3.c and sqlite3.h) for QUILLFEN_SQLITE=bundled")

if(QUILLFEN_SQLITE STREQUAL "bundled")
    if(NOT EXISTS "${QUILLFEN_SQLITE_DIR}/sqlite3.c" OR NOT EXISTS "${QUILLFEN_SQLITE_DIR}/sqlite3.h")
        message(FATAL_ERROR
            "SQLite amalgamation not found in '${QUILLFEN_SQLITE_DIR}'. Run scripts/fetch-sqlite.sh to fetch "
            "the pinned release from the npm registry, or configure with -DQUILLFEN_SQLITE=system.")
    endif()
    # With the amalgamation, the routing of its file locks (src/store/sqlite_file_locks.cpp),
    # which its initialisation calls.
    add_library(quillfen_sqlite3 STATIC
        "${QUILLFEN_SQLITE_DIR}/sqlite3.c"
        "${PROJECT_SOURCE_DIR}/src/store/sqlite_file_locks.cpp")
    target_include_directories(quillfen_sqlite3 SYSTEM PUBLIC "${QUILLFEN_SQLITE_DIR}")
    target_include_directories(quillfen_sqlite3 PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_compile_definitions(quillfen_sqlite3
        PUBLIC
            QUILLFEN_BUNDLED_SQLITE=1
        PRIVATE
            # What the engine needs: FTS5 (JSON is built in), serialized threading.
            SQLITE_ENABLE_FTS5
            SQLITE_THREADSAFE=1
            # Its locks kept apart from any other SQLite's in the process (SqliteFileLocks).
            SQLITE_EXTRA_INIT_MUTEXED=quillfen_sqlite_extra_init
            # The behaviour Debian's and most distributions' builds have, which the
            # engine was first built against: deleted content overwritten, many
            # host parameters, the usual FTS3/4, R-tree and math extras for SQL users.
            SQLITE_SECURE_DELETE
            SQLITE_MAX_VARIABLE_NUMBER=250000
            SQLITE_ENABLE_FTS3
            SQLITE_ENABLE_FTS3_PARENTHESIS
            SQLITE_ENABLE_FTS4
            SQLITE_ENABLE_RTREE
            SQLITE_ENABLE_MATH_FUNCTIONS
            SQLITE_ENABLE_COLUMN_METADATA
            SQLITE_ENABLE_DBSTAT_VTAB
            SQLITE_LIKE_DOESNT_MATCH_BLOBS
            # No extension loading: nothing outside the engine runs in its SQLite.
            SQLITE_OMIT_LOAD_EXTENSION
            # Memory statistics cost a global mutex per allocation; the engine reads none.
            SQLITE_DEFAULT_MEMSTATUS=0
            # What the platform has (the amalgamation does not probe for it).
            HAVE_FDATASYNC=1 HAVE_USLEEP=1 HAVE_NANOSLEEP=1 HAVE_POSIX_FALLOCATE=1
            HAVE_LOCALTIME_R=1 HAVE_GMTIME_R=1 HAVE_STRERROR_R=1 HAVE_ISNAN=1
            HAVE_MALLOC_H=1 HAVE_MALLOC_USABLE_SIZE=1)
    # Hidden symbols: nothing of this SQLite is exported from a shared object that links it.
    set_target_properties(quillfen_sqlite3 PROPERTIES
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
    target_compile_options(quillfen_sqlite3 PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra>)
    # The amalgamation is third-party code: none of the project's warnings, and always
    # optimised (a debug build still checks the engine's own code). Defined before the
    # sanitizer flags apply, so sanitizer builds instrument the engine, not SQLite.
    set_source_files_properties("${QUILLFEN_SQLITE_DIR}/sqlite3.c" PROPERTIES COMPILE_OPTIONS "-w;$<$<CONFIG:Debug>:-O2>")
    target_link_libraries(quillfen_sqlite3 PUBLIC Threads::Threads m)
    add_library(SQLite::SQLite3 ALIAS quillfen_sqlite3)
    file(STRINGS "${QUILLFEN_SQLITE_DIR}/sqlite3.h" _quillfen_sqlite_version_line
         REGEX "^#define SQLITE_VERSION +\"[0-9.]+\"")
    string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" QUILLFEN_SQLITE_VERSION "${_quillfen_sqlite_version_line}")
    message(STATUS "SQLite: bundled ${QUILLFEN_SQLITE_VERSION} from ${QUILLFEN_SQLITE_DIR}")
elseif(QUILLFEN_SQLITE STREQUAL "system")
    find_package(SQLite3)
    if(NOT SQLite3_FOUND)
        message(FATAL_ERROR
            "SQLite 3 development files were not found. On Debian: apt-get install libsqlite3-dev "
            "(or run scripts/bootstrap.sh), or build with the pinned SQLite (-DQUILLFEN_SQLITE=bundled).")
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
    message(STATUS "SQLite: system ${SQLite3_VERSION} (${SQLite3_LIBRARIES})")
else()
    message(FATAL_ERROR "QUILLFEN_SQLITE must be 'bundled' or 'system', not '${QUILLFEN_SQLITE}'")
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

