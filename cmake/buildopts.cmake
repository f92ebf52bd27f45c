# The build-options digest: 32 hexadecimal digits, derived at configure time
# from the options that change the binary interface between host and modules.
# A module built with other options carries another digest and is refused.
set(TARQ_BUILDOPTS
  "abi=1"
  "cxx=${CMAKE_CXX_COMPILER_ID}"
  "system=${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}"
  "sanitize=${TARQ_SANITIZE}"
)
string(JOIN ";" TARQ_BUILDOPTS_TEXT ${TARQ_BUILDOPTS})
string(MD5 TARQ_BUILDOPT_SUM "${TARQ_BUILDOPTS_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/buildopts.h.in
  ${CMAKE_BINARY_DIR}/include/tarq/buildopts.h @ONLY)
message(STATUS "tarq build options digest: ${TARQ_BUILDOPT_SUM} (${TARQ_BUILDOPTS_TEXT})")
