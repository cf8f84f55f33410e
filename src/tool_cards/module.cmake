# Tool cards: the fixed catalogue of outside lookup services (packed with the find-pet-tool skill, so the
# program, the pages and the agents read one list), the proposals agents deliver through the inbox, the
# user's decisions on them in `tool-cards.sqlite3`, the service keys on the keychain, and the catalogue
# servers offered to the brain.
quimbly_module(tool_cards USES base locale companion inbox LIBS PkgConfig::ICU)
