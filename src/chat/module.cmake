# The chat turn and the conversations: the chat state, the brain's notifications of a turn, the speech
# bubble (its window, its commands and its place beside the pet) and the tips.
quimbly_module(chat USES base locale url platform core library brain brain/hooks attachments chat_images
               quimbly_window selection LIBS PkgConfig::RE2)
