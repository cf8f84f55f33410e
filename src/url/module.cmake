# Absolute URLs read the way browsers read them: libidn2 maps international host names, Boost.URL
# (header-only, its sources compiled once in url.cpp) reads IPv6 addresses.
quimbly_module(url USES base LIBS Boost::headers PkgConfig::IDN2)
