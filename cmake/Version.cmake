# The build identity from git: a tree whose HEAD carries a tag vX.Y.Z (or
# X.Y.Z) builds as version X.Y.Z with its commit and commit date, so that a
# package made from a release says what it is. Any other tree stays "dev",
# "none", "unknown" unless LANTORA_VERSION, LANTORA_COMMIT, LANTORA_DATE are
# given. Configure again after tagging.
#
#   cmake -DSOURCE=<dir> -P cmake/Version.cmake   prints the three values
#                                                  (used by the packaging test)

function(lantora_git_version source out_version out_commit out_date)
  set(version "")
  set(commit "")
  set(date "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source} tag --points-at HEAD --list "v[0-9]*" "[0-9]*"
                    OUTPUT_VARIABLE tags RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND tags)
      string(REPLACE "\n" ";" tags "${tags}")
      list(SORT tags COMPARE NATURAL ORDER DESCENDING)
      list(GET tags 0 tag)
      string(REGEX REPLACE "^v" "" version "${tag}")
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source} rev-parse --short=12 HEAD
                      OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${source} show -s --format=%cI HEAD
                      OUTPUT_VARIABLE date ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_commit} "${commit}" PARENT_SCOPE)
  set(${out_date} "${date}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  lantora_git_version("${SOURCE}" version commit date)
  message("version=${version}\ncommit=${commit}\ndate=${date}")
endif()
