# The companion's configuration: its settings record, the model-service catalogue and the versioned key
# store on the keychain. Addresses are read as browsers read them (url.cpp): libidn2 maps international
# host names, Boost.URL (header-only, its sources compiled once in url.cpp) reads IPv6 addresses.
quimbly_module(companion USES base locale platform platform/linux LIBS Boost::headers PkgConfig::IDN2)
