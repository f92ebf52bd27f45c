# The system libraries the project builds against (Debian 12 packages; see
# scripts/install-deps). Each becomes an imported target PkgConfig::<name>.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
# libjpeg-turbo's libjpeg API: snapshots of limited-range pictures, fed in strips
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PROTOC_GEN_NANOPB protoc-gen-nanopb REQUIRED)
find_program(OPENSSL_BIN openssl REQUIRED)

# nanopb's functions: linked whole into libtarqhost, which exports them to the modules.
find_library(NANOPB_STATIC libprotobuf-nanopb.a REQUIRED)
find_path(NANOPB_INCLUDE_DIR pb.h REQUIRED)

# Header-only view of the host API for modules and host alike.
add_library(tarq_api INTERFACE)
target_include_directories(tarq_api INTERFACE
  ${PROJECT_SOURCE_DIR}/include
  ${CMAKE_BINARY_DIR}/include)
