# The data-layout upgrade of the companion's data, run once when the companion opens.
quimbly_module(companion/migrate USES base locale companion external history memory reminders)
