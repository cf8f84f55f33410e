# The speech bubble's pages back through the active pet's current conversation, in the companion folder.
quimbly_module(bubble_history USES base locale core chat history topics companion/folder)
