# The pages' commands over the document library: importing, removing and noting a document.
quimbly_module(documents/commands USES base locale core host companion/runtime documents)
