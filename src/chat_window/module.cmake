# The chat panel: its window, its remembered place, its release when hidden, and the picture attached
# to a question.
quimbly_module(chat_window USES base locale platform core idle_release chat capture_image chat_images)
