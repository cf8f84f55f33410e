# The tool cards' part of the host API: the brain's check of a catalogue tool's name, and the connection
# data of a catalogue server the outside tools' "host.mcpConnection" hands to the tool cards.
quimbly_module(tool_cards/host_methods USES base companion tool_cards brain brain/hooks external)
