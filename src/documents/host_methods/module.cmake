# The document library's part of the host API: the brain's search of the library and its reading of a
# document's sections.
quimbly_module(documents/host_methods USES base documents brain brain/hooks)
