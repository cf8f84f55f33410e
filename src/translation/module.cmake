# Translating the text the user selected or copied twice: reading another application's selection,
# the commands of the translate bubble and the translations view, and the copy-twice watch.
quimbly_module(translation USES base locale platform pasteboard native core clipboard/recording history pet_menu
               permissions companion companion/folder brain host selection chat)
