# The keychain as the pages see it: the system's, with an event while calls are open.
quimbly_module(keychain_watch USES base platform)
