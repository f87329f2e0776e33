quarlo cc_data_pkts
00:00:02:15	fc9420 fd1520 fc94
00:00:02:15	fc9420
