# The pages' commands over the tool cards: the list, the user's decision on a proposal and the changes of
# an accepted card (which ask the running brain to drop its connection).
quimbly_module(tool_cards/commands USES base core companion tool_cards host external/commands)
