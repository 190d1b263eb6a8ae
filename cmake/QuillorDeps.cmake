# Shared third-party dependencies, found once. Subsystems that need GTK, WebKit, X11 or audio
# libraries find them through the imported PkgConfig:: targets below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)

add_library(quillor_boost INTERFACE)
target_link_libraries(quillor_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quillor_boost INTERFACE BOOST_ASIO_NO_DEPRECATED
                                                   BOOST_ASIO_HAS_CO_AWAIT)
# spdlog/fmt are used as shared libraries from Debian.
target_compile_definitions(quillor_boost INTERFACE SPDLOG_FMT_EXTERNAL)

# Optional pkg-config modules: each becomes PkgConfig::<NAME> when found.
foreach(mod
    "GTK gtk+-3.0" "WEBKIT webkit2gtk-4.1" "APPINDICATOR ayatana-appindicator3-0.1"
    "X11 x11" "XTST xtst" "XI xi" "SPEEXDSP speexdsp" "SODIUM libsodium"
    "CURL libcurl" "BROTLIENC libbrotlienc" "BROTLIDEC libbrotlidec" "UUID uuid")
  string(REPLACE " " ";" pair "${mod}")
  list(GET pair 0 var)
  list(GET pair 1 pc)
  pkg_check_modules(${var} IMPORTED_TARGET ${pc})
endforeach()
