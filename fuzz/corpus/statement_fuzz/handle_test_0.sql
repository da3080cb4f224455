CREATE TABLE t (n INT)
INSERT INTO t (n) VALUES (1)
INSERT INTO t (n) VALUES (2)
INSERT INTO t (n) VALUES (3)
BEGIN
ROLLBACK
COMMIT
INSERT outside a transaction
INSERT inside a transaction
SELECT outside a transaction
