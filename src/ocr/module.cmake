# Text recognition as the program uses it: a picture's lines put in rows and joined into one text in
# reading order, over the desktop's recognizer.
quimbly_module(ocr USES base platform native)
