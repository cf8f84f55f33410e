# Files the user drops on the pet, held beside it: the holding area's document (files.json), its
# geometry (where the piles hang, the pet window that grows to show them), the drops on the pet window
# and the staging folder that keeps copies of files dropped from temporary places; the pet page's
# commands on them, and the pointer tracker's thread.
quimbly_module(file_transfer USES base locale platform core pet pet_menu)
