# The snip card: the picture a card snip cut out, with the text recognized in it, copied, translated or
# asked about; its window, its state and its commands.
quimbly_module(snip_card USES base locale platform native ocr attachments capture_image chat_images core companion/folder screen chat topics)
