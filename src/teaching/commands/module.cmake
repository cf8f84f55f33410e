# The pages' commands over a pet's saved actions, the strips of learned actions, and the changes of its
# layer made without a draft (forgetting, going back to a version, setting when a learned action plays),
# accepting and discarding drafts.
quimbly_module(teaching/commands USES base locale platform core library teaching teaching/archive teaching/drafts)
