# The document library: the index database and the content-addressed copies of the imported files, the
# import (with replacement), the removal of a document and the editing of its note; the search, the
# reading of sections, the list, the catalogue for the brain and the reading of a file to import.
quimbly_module(documents USES base locale)
