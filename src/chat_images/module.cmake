# The picture a chat question carries: made once with its thumbnail, turned into the brain's image part,
# stored with its turn and read back. Below the history database, which stores a turn's picture through
# it; the command over the stored pictures is chat_images/commands.
quimbly_module(chat_images USES base locale capture_image)
