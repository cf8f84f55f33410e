# Files between the phone and this computer: received files stored under safe names that never replace
# another file, and the ZIP archive of sent files written while it is sent.
quimbly_module(phone/transfer USES base)
