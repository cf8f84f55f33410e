pkg_check_modules(QUIMBLY_CODECS REQUIRED IMPORTED_TARGET libpng libwebp libjpeg libgif libtiff-4 libzip zlib)
quimbly_module(base LIBS nlohmann_json::nlohmann_json fmt::fmt SQLiteCpp SQLite::SQLite3 OpenSSL::Crypto
               Threads::Threads quimbly_packed PkgConfig::QUIMBLY_CODECS)
