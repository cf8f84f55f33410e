# The brain's token reports kept per local day, the daily token budget, and the daily web-search quota
# (kept in the history database), with their part of the host API.
quimbly_module(usage USES base history brain brain/hooks)
