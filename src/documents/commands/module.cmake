# The pages' commands over the document library: importing, removing and noting a document, listing
# the documents and reading a file the user picked.
quimbly_module(documents/commands USES base locale core companion/folder documents)
