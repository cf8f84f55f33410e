# The settings page's commands over the companion's running state: the settings record and the
# interface language, the translation partner, and the usage of the models. Saving the whole record is
# companion/save.
quimbly_module(companion/settings_page USES base locale platform core companion/runtime usage)
