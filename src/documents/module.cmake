# The document library's store: the index database and the content-addressed copies of the imported
# files, the import (with replacement), the removal of a document and the editing of its note.
quimbly_module(documents USES base locale)
