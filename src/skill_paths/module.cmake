# The skill files for outside agents, packed into the program and written to disk on demand.
quimbly_module(skill_paths USES base locale library)
