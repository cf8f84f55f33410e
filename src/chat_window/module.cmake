# The chat panel: the picture attached to a question.
quimbly_module(chat_window USES base locale capture_image chat_images)
