# The text files attached to a question and their budgets; pure, knows nothing of the system.
quimbly_module(attachments USES base)
