# The to-dos at run time: their managed state, the helpers every caller of the store shares, the to-do
# clock on a thread of its own and the booking of focus time on the focused to-do.
quimbly_module(todo/runtime USES base platform core todo)
