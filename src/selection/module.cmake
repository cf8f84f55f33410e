# Reading the selected text of another program: the generation of reads, so that a read overtaken by a
# newer one (another read, the typing box, the bubble hidden) drops what it finds. It uses no other
# module; fmt is linked for the definitions the shared precompiled header was built with.
quimbly_module(selection LIBS fmt::fmt)
