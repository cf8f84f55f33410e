# The companion's configuration: its settings record, the model-service catalogue and the versioned key
# store on the keychain. Addresses are read as browsers read them (the url module).
quimbly_module(companion USES base locale platform platform/linux url)
