# The chat turn and the conversations: the chat state, the brain's notifications of a turn, the bubble
# window and the tips. Only what the companion state uses of it so far.
quimbly_module(chat USES base locale platform core library brain brain/hooks attachments chat_images)
