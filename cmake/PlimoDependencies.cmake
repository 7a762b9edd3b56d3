# Every outside dependency, found once, as imported targets the folders link against.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(LibIcal CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# The system bus (the login manager's idle hint); GIO comes with gmime.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SASL2 REQUIRED IMPORTED_TARGET libsasl2)

# libetpan's pkg-config flags force a non-PIE link: take the library alone.
find_library(ETPAN_LIBRARY etpan REQUIRED)
find_path(ETPAN_INCLUDE_DIR libetpan/libetpan.h REQUIRED)
add_library(plimo_etpan INTERFACE)
target_link_libraries(plimo_etpan INTERFACE ${ETPAN_LIBRARY})
target_include_directories(plimo_etpan INTERFACE ${ETPAN_INCLUDE_DIR})

# ytnef's headers lack extern "C" and define BYTE/WORD/DWORD: include them in one .cpp file only.
find_library(YTNEF_LIBRARY ytnef REQUIRED)
find_path(YTNEF_INCLUDE_DIR ytnef.h REQUIRED)
add_library(plimo_ytnef INTERFACE)
target_link_libraries(plimo_ytnef INTERFACE ${YTNEF_LIBRARY})
target_include_directories(plimo_ytnef INTERFACE ${YTNEF_INCLUDE_DIR})

find_library(TINYXML_LIBRARY tinyxml REQUIRED)
find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
add_library(plimo_tinyxml INTERFACE)
target_link_libraries(plimo_tinyxml INTERFACE ${TINYXML_LIBRARY})
target_include_directories(plimo_tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
