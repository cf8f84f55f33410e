# The chat turn end to end: the command that asks the brain and stores the answer, the context the brain
# gets, the commands around a turn (stop it, answer the pet's question, a new topic, the recent turns,
# the pages' reaction times) and the memory review after every sixth answered turn. Above the chat state
# because it reads the history, the host API, the memory and the companion's handles.
quimbly_module(chat/turn USES base locale platform core attachments chat_images chat_window history brain chat host
               usage memory external pet persona companion companion/folder)
