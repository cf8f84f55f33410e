# The pages' commands over the outside tool servers of the running companion: the configuration, its
# edits (which ask the running brain to drop a changed server) and the answers to the tool questions.
quimbly_module(external/commands USES base core external host)
