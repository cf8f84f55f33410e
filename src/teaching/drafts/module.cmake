# Received teaching packages: taking one in as a draft, the drafts waiting for the user, discarding one,
# and accepting one into the pet's layer.
quimbly_module(teaching/drafts USES base locale library teaching teaching/archive inbox)
