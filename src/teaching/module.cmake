# Teaching: the records of teaching packages and learned layers, the built-in teaching contract and the
# checks made against it, and the teaching folders of the data directory.
quimbly_module(teaching USES base locale library)
