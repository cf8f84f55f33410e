# Text recognition as the program uses it, over the desktop's recognizer: a picture's pieces checked,
# put in rows and joined into one text in reading order, handed over as a value.
quimbly_module(ocr USES base platform)
