# The companion's running state: the companion opened (its data upgraded first), the brain started,
# configured and stopped with the companion settings, the brain's notifications passed through the table
# the subsystems fill, and the commands of the companion's settings and usage.
quimbly_module(companion/runtime USES base locale core companion companion/migrate brain brain/hooks chat
               screen usage host)
