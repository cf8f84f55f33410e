# The speech bubble's pages back through the active pet's current conversation. Above the companion's
# running state, which holds the companion directory.
quimbly_module(bubble_history USES base locale core chat history topics companion/runtime)
