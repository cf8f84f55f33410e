# The tray icon and its menu, and the localized titles of the windows.
quimbly_module(tray_menu USES base locale platform core pet_menu quimbly_window)
