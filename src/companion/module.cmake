# The companion's configuration: its settings record, the model-service catalogue and the versioned key
# store on the keychain. Boost.URL (header-only, compiled once in credentials.cpp) reads addresses.
quimbly_module(companion USES base locale platform LIBS Boost::headers)
