# cmake -DCHANGELOG=debian/changelog -DVERSION=<project version> -P CheckChangelogVersion.cmake
cmake_minimum_required(VERSION 3.25)
# The top entry's version is [epoch:]upstream[-revision]; the upstream part must be the
# project's version.
file(STRINGS "${CHANGELOG}" top LIMIT_COUNT 1)
if(NOT top MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([0-9]+:)?([^)]+)\\)")
  message(FATAL_ERROR "no version in the first line of ${CHANGELOG}: '${top}'")
endif()
string(REGEX REPLACE "-[^-]*$" "" upstream "${CMAKE_MATCH_2}")
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog is at ${upstream}, the CMake project at ${VERSION}: "
                      "add a changelog entry (dch -v ${VERSION}-1) or correct project(VERSION)")
endif()
