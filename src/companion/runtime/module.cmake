# The companion's running state: the companion opened (its data upgraded first), the brain started,
# configured and stopped with the companion settings, and the brain's notifications passed through the
# notification table the subsystems fill. The settings page's commands over it are companion/settings_page.
quimbly_module(companion/runtime USES base locale platform core shortcuts companion companion/folder companion/migrate brain brain/hooks
               history host reminders)
