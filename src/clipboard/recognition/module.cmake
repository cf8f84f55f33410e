# The clipboard history's text recognition: the worker that reads the text in the stored pictures.
quimbly_module(clipboard/recognition USES base platform ocr core clipboard clipboard/recording)
