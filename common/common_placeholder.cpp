// velmora_common: its modules are added beside this file.
