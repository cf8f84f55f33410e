# The clipboard history at run time: the recording preferences, the captured copies waiting to be
# stored, reading copies from the desktop's clipboard, and the capture thread.
quimbly_module(clipboard/recording USES base locale platform pasteboard native core clipboard)
