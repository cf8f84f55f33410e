# The pages' command over the chat pictures stored with the turns: `chat_image`.
quimbly_module(chat_images/commands USES base locale core history chat_images companion/folder)
