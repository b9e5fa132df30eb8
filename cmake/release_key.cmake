# The public key that update packages must be signed with: the Base64 text
# of a minisign public-key file (base64 -w0 release.pub). A key that the
# update check could never use stops the configuration: the text is read by
# the program's own reader, built and run here (it needs varko::sodium).

# What is wrong with `key` as the update check would see it, in the check's
# own words; empty when it is a usable key.
function(varko_release_key_problem key out_var)
  get_property(checker GLOBAL PROPERTY VARKO_RELEASE_KEY_CHECKER)
  if(NOT checker)
    set(src ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
    set(checker ${CMAKE_BINARY_DIR}/CMakeFiles/check_release_key)
    try_compile(checker_built
      SOURCES ${src}/cmake/check_release_key.cpp
        ${src}/broker/src/update/package_signature.cpp
        ${src}/broker/src/update/minisign_files.cpp
        ${src}/broker/src/common/unicode_text.cpp
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${src}/broker/src\;${src}/platform/include"
      LINK_LIBRARIES varko::sodium
      CXX_STANDARD 20
      CXX_STANDARD_REQUIRED ON
      OUTPUT_VARIABLE checker_output
      COPY_FILE ${checker})
    if(NOT checker_built)
      message(FATAL_ERROR "The release key check could not be built:\n${checker_output}")
    endif()
    set_property(GLOBAL PROPERTY VARKO_RELEASE_KEY_CHECKER ${checker})
  endif()
  # Through a file: an argument could not be empty, nor hold a semicolon.
  set(key_file ${CMAKE_BINARY_DIR}/CMakeFiles/release_key_to_check)
  file(WRITE ${key_file} "${key}")
  execute_process(COMMAND ${checker} ${key_file} RESULT_VARIABLE status OUTPUT_VARIABLE problem)
  if(status EQUAL 0)
    set(${out_var} "" PARENT_SCOPE)
  elseif(problem STREQUAL "")
    set(${out_var} "the check did not run (${status})" PARENT_SCOPE)
  else()
    set(${out_var} "${problem}" PARENT_SCOPE)
  endif()
endfunction()

function(varko_check_release_key key)
  if(DEFINED CACHE{VARKO_RELEASE_KEY_CHECKED} AND "$CACHE{VARKO_RELEASE_KEY_CHECKED}" STREQUAL "${key}")
    return()
  endif()
  varko_release_key_problem("${key}" problem)
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR
      "VARKO_RELEASE_PUBLIC_KEY is not the Base64 text of a minisign public-key file "
      "(${problem}); no update signed for this build could ever be installed")
  endif()
  set(VARKO_RELEASE_KEY_CHECKED "${key}" CACHE INTERNAL "The release key that passed its check")
endfunction()
